#include "platform/http/request_checks.h"

#include <gtest/gtest.h>
