#pragma once

// Kept only until https_server.cpp names the header it uses, "api/http2_connection.h".
#include "api/http2_connection.h"
