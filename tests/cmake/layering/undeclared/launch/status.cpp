#include "launch/status.h"

#include "net/tls.h"
