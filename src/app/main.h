// The program driver: command line, banner, one run of DataSetClass, closing report.
// Defined in main_lib.cpp, in the library, so that main.cpp stays a thin shell and the
// tests can link everything else.
#ifndef BLDPREP_MAIN_H
#define BLDPREP_MAIN_H

#include "tiles/run_context.h"

#include <string>

// Parses "-templ FILE" and "-h"; prints usage and calls exit(1) for help or a bad option.
void set_options(int argc, char** argv, std::string& templateFile);

// The whole run as the executable performs it; returns the process status (always 1).
int runMain(int argc, char** argv);

// One run of the template `templateName` as bldprep -templ TEMPLATE makes it, in `context`:
// its channels this process's, its tile task (when it has one) in place of the whole run. What
// bldprep-batch is handed to start its runs with; returns the process status (always 1).
int runTemplate(const std::string& templateName, const RunContext& context);

#endif
