#!/bin/bash
# An extractor whose memory grows without end until the limit stops it.
grow() { grow; }
grow
