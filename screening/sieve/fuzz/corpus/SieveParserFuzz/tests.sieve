6if allof (header :contains "From" "a", not not header :matches "Subject" "*x*", anyof(true, false)) { stop; }
/* c */ # c
