6redirect :copy "a@example.com"; redirect "C:\\"; keep;
