6require ["quillmere","relational","comparator-i;ascii-numeric"];
if spamtotal :value "lt" :comparator "i;ascii-numeric" "0.1" {bayes-learn "ham"}
if spamtotal :value "gt" :comparator "i;ascii-numeric" "12.0" {bayes-learn "spam"}