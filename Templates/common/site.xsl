<?xml version="1.0" encoding="UTF-8"?>
<!-- The shared pieces every page template imports: page frame, navigation,
     messages, form rows and the paging block. A page template holds only
     what is its own: a template for root in mode "content", and the page's
     title through the variable qm-title. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="frame.xsl"/>
  <xsl:include href="nav.xsl"/>
  <xsl:include href="messages.xsl"/>
  <xsl:include href="forms.xsl"/>
  <xsl:include href="paging.xsl"/>
</xsl:stylesheet>
