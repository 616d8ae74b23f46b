#!/usr/bin/env python3
# Runs a guest service and passes its output to the journal redacted with the
# same rules as the client's event log. Rules and patterns follow as data.
import codecs
import json
import os
import re
import select
import signal
import subprocess
import sys

