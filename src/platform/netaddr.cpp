#include "platform/netaddr.hpp"
