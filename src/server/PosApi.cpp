#include "server/PosApi.h"
