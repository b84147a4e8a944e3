#!/usr/bin/env python3
"""Runs a command that needs the target image, or skips (status 77) when it is not built.

    with_image.py IMAGE COMMAND [ARG...]
"""
import os
import subprocess
import sys

image, command = sys.argv[1], sys.argv[2:]
if not os.path.exists(image):
    print("SKIP: no target image at %s (build it with the stm32f030 preset)" % image)
    sys.exit(77)
sys.exit(subprocess.call(command))
