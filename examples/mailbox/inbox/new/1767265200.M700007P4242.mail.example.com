EHLO mx3.example.net
MAIL FROM:<bounce@example.net>
RCPT TO:<5551234@fax.example.com>
DATA
From: "Spool Daemon" <spool@example.net>
Subj