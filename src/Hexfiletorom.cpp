#include "Hexfiletorom.h"
