#include "comselect.h"
