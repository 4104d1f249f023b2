#include "platform/log.hpp"
