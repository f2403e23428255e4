#pragma once
// The search-term highlighter lives in the viewer area, below the editor, so that the note
// list's rows can draw its excerpts too. Include "viewer/SearchTermHighlighter.h" directly.
#include "viewer/SearchTermHighlighter.h"
