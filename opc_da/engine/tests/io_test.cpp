#include "opc_da/engine/tests/fixture.h"
