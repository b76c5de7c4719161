// The check for other users through the real transports.
#include <gtest/gtest.h>

#include "device_read_fixture.h"
