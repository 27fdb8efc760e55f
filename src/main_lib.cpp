// The program driver: banner, command line, one run of DataSetClass, closing report.
#include "main.h"

#include "data_set.h"

#include <stdexcept>

void set_options(int, char**, std::string&)
{
    throw std::logic_error("set_options: not implemented yet");
}

int runMain(int, char**) { return 1; }
