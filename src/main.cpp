// Process entry of bldprep; everything else lives in the library.
#include "main.h"

int main(int argc, char** argv)
{
    return runMain(argc, argv);
}
