// ParamProcClass: the parser of one parameter line.
#include "param_proc.h"
