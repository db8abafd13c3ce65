// The cut applied to the message of every error and exception sample: each
// URL in the text loses its user information and its fragment, the rest of
// the message stays byte for byte as PHP (or the program) wrote it.
//
// PHP hides a password in its stream warnings only up to the first "@" after
// "://" ("http://us@er:pw@h/x" is printed "http://..@er:pw@h/x"), and program
// code puts whole URLs into exception messages; neither may reach a payload.
#pragma once

#include "common/alloc.h"

namespace callvane::message_cut {

// A URL in a message starts at a scheme (a letter, then letters, digits,
// "+", "-", "."; the longest such run before the ":" that contains a letter,
// taken from its first letter) followed by ":" and one or more "/" or "\"
// (curl takes "http:/h" and "http:\\h" too). After the slashes comes its
// authority; its user information runs up to the authority's last "@", and
// its fragment from the first "#" after the authority to the URL's end.
// Both are left out; a message without such a URL is not touched and
// nothing is allocated. Where the authority and the URL end is explained in
// message_cut.cpp.
void cut_urls(String& message) noexcept;

}  // namespace callvane::message_cut
