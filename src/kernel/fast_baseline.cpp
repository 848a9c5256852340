// The fast kernels for the baseline instruction set.
#define VAULTRINE_ISA baseline
#include "kernel/fastcore.h"
