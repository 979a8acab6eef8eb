#!/bin/sh
# An extractor that crashes.
kill -SEGV $$
