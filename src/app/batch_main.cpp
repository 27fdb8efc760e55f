// Process entry of bldprep-batch; the runner lives in the library (batch.cpp), and each of its
// runs is the driver's, handed down to it here.
#include "app/main.h"
#include "batch/batch.h"

int main(int argc, char** argv)
{
    return runBatchMain(argc, argv, runTemplate);
}
