#!/bin/sh
# An extractor that gives up without a word.
exit 3
