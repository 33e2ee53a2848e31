#include "hle_fixture.hpp"
