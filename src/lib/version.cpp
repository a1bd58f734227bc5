// Keeps the shared library non-empty while it exports only what qel_core marks for export.
#include "qel/qel.h"
