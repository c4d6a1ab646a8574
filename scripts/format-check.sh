#!/usr/bin/env bash
# Fails, listing the files, when a C++ or web/ source is not formatted as scripts/format.sh would.
exec bash "$(dirname "${BASH_SOURCE[0]}")/format.sh" --check
