#include "platform/crypto.hpp"
