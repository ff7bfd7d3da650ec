/* The UI's generated header compiles as plain C. */
#include "veltrano_bridge.h"

int veltrano_bridge_header_is_c(void) { return (int)sizeof(veltrano_value); }
