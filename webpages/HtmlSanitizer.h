#pragma once
// A mail's HTML body made fit to be shown in the message view, which shows
// it only inside a sandboxed frame without scripts: event handlers,
// contentEditable and (unless external images are asked for) outside image
// sources are removed, script elements disabled, links opened in a new
// window, and meta, base and link tags, whose refresh, base address or
// prefetch the frame does not reliably stop, taken out.
#include <string>

void SanitizeMailHtml(std::string& html, bool showExternalImages);
