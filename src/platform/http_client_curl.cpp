#include "platform/http_client.hpp"
