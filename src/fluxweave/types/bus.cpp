#include "fluxweave/types/bus.hpp"

// effective_injection is defined inline in the header.
