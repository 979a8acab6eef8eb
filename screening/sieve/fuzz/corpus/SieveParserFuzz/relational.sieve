6require ["relational", "comparator-i;ascii-numeric"];
if header :value "lt" :comparator "i;ascii-numeric" ["x-priority"] ["3"] { keep; }
elsif address :count "gt" :domain ["to"] ["5"] { discard; }
