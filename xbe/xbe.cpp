#include "zr4/xbe.h"
