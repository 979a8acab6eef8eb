3require "quillmere"; if auth "x" { keep; }
if ip :cidr "10.0.0.0/8" { throttle 10 ; }
