Return-Path: <bounce@example.net>
Received: from mail.example.de (mail.example.de [192.0.2.25])
	by mail.example.com with ESMTPS id 69564CA8
	for <fax@example.com>; Thu, 01 Jan 2026 10:30:00 +0000
From: =?UTF-8?Q?J=C3=B6rg_M=C3=BCller?= <joerg.mueller@example.de>
To: =?ISO-8859-1?Q?Fran=E7ois_L=E9vesque_=28Soci=E9t=E9_Exemple=29?=
 <5553311@fax.example.com>
Subject: =?UTF-8?Q?Angebot_f=C3=BCr_Gr=C3=B6=C3=9Fe_XL_=E2=80=93_bitte_pr?=
 =?UTF-8?Q?=C3=BCfen?=
Date: Thu, 01 Jan 2026 11:30:00 +0100
Message-ID: <8d2e7f10.angebot@example.de>
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="----=_Part_0_1767263400"

------=_Part_0_1767263400
Content-Type: text/plain; charset=iso-8859-1
Content-Transfer-Encoding: quoted-printable

Sehr geehrter Herr L=E9vesque,

anbei unser Pr=FCfbericht f=FCr M=E4rz. Die Ware in Gr=F6=DFe XL ist
gepr=FCft und versandbereit.

Mit freundlichen Gr=FC=DFen
J=F6rg M=FCller

------=_Part_0_1767263400
Content-Type: application/pdf;
 name*=UTF-8''Pr%C3%BCfbericht%20M%C3%A4rz.pdf
Content-Disposition: attachment;
 filename*=UTF-8''Pr%C3%BCfbericht%20M%C3%A4rz.pdf
Content-Transfer-Encoding: base64

JVBERi0xLjQKJeLjz9MKMSAwIG9iago8PCAvVHlwZSAvQ2F0YWxvZyAvUGFnZXMgMiAwIFIgPj4K
ZW5kb2JqCjIgMCBvYmoKPDwgL1R5cGUgL1BhZ2VzIC9LaWRzIFszIDAgUl0gL0NvdW50IDEgPj4K
ZW5kb2JqCjMgMCBvYmoKPDwgL1R5cGUgL1BhZ2UgL1BhcmVudCAyIDAgUiAvTWVkaWFCb3ggWzAg
MCA1OTUgODQyXSAvQ29udGVudHMgNCAwIFIgL1Jlc291cmNlcyA8PCAvRm9udCA8PCAvRjEgNSAw
IFIgPj4gPj4gPj4KZW5kb2JqCjQgMCBvYmoKPDwgL0xlbmd0aCA5MyA+PgpzdHJlYW0KQlQgL0Yx
IDE0IFRmIDcyIDc2MCBUZCAxOCBUTAooUHJ1ZWZiZXJpY2h0IE1hZXJ6IDIwMjYpIFRqIFQqCihD
aGFyZ2UgMTc6IGJlc3RhbmRlbikgVGogVCoKRVQKZW5kc3RyZWFtCmVuZG9iago1IDAgb2JqCjw8
IC9UeXBlIC9Gb250IC9TdWJ0eXBlIC9UeXBlMSAvQmFzZUZvbnQgL0hlbHZldGljYSA+PgplbmRv
YmoKeHJlZgowIDYKMDAwMDAwMDAwMCA2NTUzNSBmIAowMDAwMDAwMDE1IDAwMDAwIG4gCjAwMDAw
MDAwNjQgMDAwMDAgbiAKMDAwMDAwMDEyMSAwMDAwMCBuIAowMDAwMDAwMjQ3IDAwMDAwIG4gCjAw
MDAwMDAzODkgMDAwMDAgbiAKdHJhaWxlcgo8PCAvU2l6ZSA2IC9Sb290IDEgMCBSID4+CnN0YXJ0
eHJlZgo0NTkKJSVFT0YK

------=_Part_0_1767263400--
