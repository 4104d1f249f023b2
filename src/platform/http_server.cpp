#include "platform/http_server.hpp"
