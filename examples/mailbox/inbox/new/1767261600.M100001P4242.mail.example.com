Return-Path: <bounce@example.net>
Received: from mx1.example.com (mx1.example.com [192.0.2.25])
	by mail.example.com with ESMTPS id 695645A0
	for <fax@example.com>; Thu, 01 Jan 2026 10:00:00 +0000
From: Alice Baker <alice.baker@example.com>
To: "Bob Smith (Acme Ltd)" <5551234@fax.example.com>
Subject: Delivery schedule for January
Date: Thu, 01 Jan 2026 10:00:00 +0000
Message-ID: <20260101100000.4711@example.com>
MIME-Version: 1.0
Content-Type: text/plain; charset=us-ascii
Content-Transfer-Encoding: 7bit

Hello Bob,

the January deliveries leave our warehouse on these days:

  Mon 5 Jan   pallets 1-4
  Wed 7 Jan   pallets 5-9 & the spare parts box

Orders < 10 units ship with the next regular run.

Best regards,
Alice Baker
Logistics, Example Trading
