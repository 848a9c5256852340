// The fast kernels for the avx2 instruction set.
#define VAULTRINE_ISA avx2
#include "kernel/fastcore.h"
