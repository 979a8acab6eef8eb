<?xml version="1.0" encoding="UTF-8"?>
<!-- Landing page of the section "Setup": its pages by the caller's rights
     and the first domains by name, each opening its form. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/landing.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Setup$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <ul class="qm-landing" id="qm-landing">
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">domain_list&amp;List=1</xsl:with-param><xsl:with-param name="level">admin</xsl:with-param><xsl:with-param name="text">[$Domains$]</xsl:with-param></xsl:call-template>
      <xsl:call-template name="qm-landing-link"><xsl:with-param name="view">admin_list&amp;List=1</xsl:with-param><xsl:with-param name="level">admin</xsl:with-param><xsl:with-param name="text">[$Administrators$]</xsl:with-param></xsl:call-template>
    </ul>
    <xsl:if test="Domain">
      <h2 id="qm-setup-domains-head">[$Domains$]</h2>
      <ul id="qm-setup-domains" aria-labelledby="qm-setup-domains-head">
        <xsl:for-each select="Domain">
          <li><a href="Quillmere.dll?view=domain_edit&amp;id={@id}"><xsl:value-of select="Name"/></a></li>
        </xsl:for-each>
      </ul>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
