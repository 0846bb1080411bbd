#include "device_protocol.h"
