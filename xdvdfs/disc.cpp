#include "zr4/disc.h"
