#pragma once

#ifndef VANTOREL_VERSION
#define VANTOREL_VERSION "1.0.0"
#endif
