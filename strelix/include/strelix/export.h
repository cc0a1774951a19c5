#pragma once

// libstrelix is built with hidden visibility; only what carries this mark is
// exported from the shared library.
#define STRELIX_EXPORT __attribute__((visibility("default")))
