// General utilities shared by the template reader and the rest of the system.
#include "global_fn.h"

// ---- Line reading and field extraction ----

// ---- Text splitting and quoting ----

// ---- Number text conversions ----

// ---- Column data files ----

// ---- File and path utilities ----

// ---- String ordering, case and integer helpers ----
