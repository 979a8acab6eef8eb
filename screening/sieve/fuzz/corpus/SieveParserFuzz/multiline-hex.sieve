6require "reject"; reject text:
Sorry.
..
.
;
redirect "${hex:41 42}";
