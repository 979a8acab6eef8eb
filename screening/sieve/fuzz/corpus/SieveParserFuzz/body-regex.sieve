6require ["body", "regex"]; if body :content "text" :regex "a+b" { addheader "X-A" "b" { keep; } }
