// The fast kernels for the avx512 instruction set.
#define VAULTRINE_ISA avx512
#include "kernel/fastcore.h"
