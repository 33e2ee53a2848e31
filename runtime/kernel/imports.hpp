// The executable's kernel import slots and the kernel data objects placed for them in guest RAM.
// The interface is in zr4rt/kernel.hpp; this header only names the unit.
#pragma once

#include "zr4rt/kernel.hpp"
