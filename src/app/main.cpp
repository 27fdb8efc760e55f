// Process entry of bldprep; everything else lives in the library (the driver in
// main_lib.cpp), so that the tests link all of it.
#include "app/main.h"

int main(int argc, char** argv)
{
    return runMain(argc, argv);
}
