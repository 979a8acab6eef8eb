#pragma once
// The peers of the engine's tests that the page tests start as well: the
// private Dovecot POP3 server.
#include "SMTPEngine/pop/tests/PopTestSupport.h"
