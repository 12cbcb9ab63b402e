// The faithful mode (faithful.cpp): Expat runs without namespace processing
// and the names are resolved there, keeping what a tree alone loses.
#pragma once

#include "parser.h"

// A new, empty state; null with MemoryError.
SYLVEX_HIDDEN FaithfulState *faithful_new();
// Releases the state (null is fine). Releasing str objects runs no Python
// code.
SYLVEX_HIDDEN void faithful_free(FaithfulState *f);
// Points a new Expat parser without namespace processing at self, with the
// faithful handlers.
SYLVEX_HIDDEN void faithful_install_handlers(XML_Parser p, XMLParserObject *self);
