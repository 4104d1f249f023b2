#include "logging/logging.hpp"
