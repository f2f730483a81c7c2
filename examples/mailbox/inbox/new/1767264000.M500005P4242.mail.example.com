Return-Path: <bounce@example.net>
Received: from mx1.example.com (mx1.example.com [192.0.2.25])
	by mail.example.com with ESMTPS id 69564F00
	for <fax@example.com>; Thu, 01 Jan 2026 10:40:00 +0000
From: "Evans, Mark" <mark.evans@example.com>
To: "Smith, Bob (Acme Ltd)" <5551234@fax.example.com>,
 "Dr. Jane Doe [Doe & Partners]" <5552345@fax.example.com>,
 5553456@fax.example.com
Cc: "Purchasing/Globex" <5554567@fax.example.com>
Subject: Meeting on 12 January: agenda
Date: Thu, 01 Jan 2026 10:40:00 +0000
Message-ID: <agenda-0112@example.com>
Importance: low
X-Fax-Send-Time: off peak
MIME-Version: 1.0
Content-Type: text/plain; charset=us-ascii

Agenda for 12 January, 10:00, meeting room 2:

1. Q4 figures
2. Supplier changes
3. Any other business

Mark Evans
