// Process entry of bldprep-batch; the runner lives in the library (batch.cpp).
#include "batch/batch.h"

int main(int argc, char** argv)
{
    return runBatchMain(argc, argv);
}
